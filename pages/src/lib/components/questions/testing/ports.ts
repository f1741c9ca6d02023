// Data ports of the harness: the stand-in GraphQL API spoken to directly, or
// one fixed question for the markup-safety test.
import type { ExamDataPort } from '$lib/services/exam/ports';
import type { RespuestaAplicante } from '$lib/services/exam/types';

const DOCUMENTS = {
  MyQuery:
    'query MyQuery($idAplicanteExamen: ID!) { tgPreguntas(idAplicanteExamen: $idAplicanteExamen) { idEstado navegacion { id showBackButton showNextButton } secciones { id nombre posicion reactivos { idEstado idReactivo posicion } } } }',
  GetRespuestasCompletadas:
    'query GetRespuestasCompletadas($idAplicanteExamen: ID!) { tgRespuestasCompletadasByAplicanteExamen(idAplicanteExamen: $idAplicanteExamen) { id idAplicanteExamen idAplicacion idPregunta idEstado detalle } }',
  GetReactivo: 'query GetReactivo($id: ID!) { tgReactivo(id: $id) { id detalle } }',
  GetPregunta:
    'query GetPregunta($id: ID!) { tgPregunta(id: $id) { id cuerpo preguntaAncla { id cuerpo } masDeUnaRespuesta respuestas { id cuerpo } } }',
  SaveRespuesta: 'mutation SaveRespuesta($input: RespuestaAplicante!) { tgSaveRespuesta(input: $input) }'
} as const;

export function graphqlPort(endpoint: string, token: string): ExamDataPort {
  async function send(operationName: keyof typeof DOCUMENTS, variables: Record<string, unknown>, field: string) {
    const response = await fetch(endpoint, {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: token },
      body: JSON.stringify({ operationName, variables, query: DOCUMENTS[operationName] })
    });
    const body = await response.json();
    if (!response.ok || body.errors?.length) throw new Error(`${operationName}: ${JSON.stringify(body.errors ?? body)}`);
    return body.data[field];
  }
  return {
    getPreguntasExamen: (id) => send('MyQuery', { idAplicanteExamen: id }, 'tgPreguntas'),
    getRespuestasCompletadas: (id) =>
      send('GetRespuestasCompletadas', { idAplicanteExamen: id }, 'tgRespuestasCompletadasByAplicanteExamen'),
    getReactivoById: (id) => send('GetReactivo', { id }, 'tgReactivo'),
    getPreguntaById: (id) => send('GetPregunta', { id }, 'tgPregunta'),
    saveExamAnswer: (input: RespuestaAplicante) => send('SaveRespuesta', { input }, 'tgSaveRespuesta')
  };
}

const HOSTILE = [
  '<img src="x-missing.png" onerror="window.__ran.push(\'img\')">',
  '<script>window.__ran.push("script")<\/script>',
  '<a id="js-link" href="javascript:window.__ran.push(\'link\')">enlace</a>',
  '<svg id="svg-kept" width="20" height="20" onload="window.__ran.push(\'svg\')"><circle cx="10" cy="10" r="8"></circle></svg>',
  '<iframe srcdoc="<script>parent.__ran.push(\'iframe\')<\/script>"></iframe>'
].join('');

/** One question of each kind whose texts try to run code. */
export function hostilePort(): ExamDataPort {
  const details: Record<string, unknown> = {
    h1: {
      tipo: 'multiple_choice',
      preguntaAncla: `<p>Contexto</p>${HOSTILE}`,
      cuerpo: `<p><strong>Cuerpo</strong></p><ul><li>uno</li></ul><table><tr><td>celda</td></tr></table>${HOSTILE}`,
      respuestas: [{ id: 1, contenido: `<p>Opción</p>${HOSTILE}` }]
    },
    h2: {
      tipo: 'column_relation',
      cuerpo: '<p>Relaciona</p>',
      columna1: [`<b>Izquierda</b>${HOSTILE}`],
      columna2: [`<i>Derecha</i>${HOSTILE}`]
    }
  };
  return {
    getPreguntasExamen: async () => ({
      navegacion: null,
      secciones: [{ id: 's', nombre: 'Sección', reactivos: [{ idReactivo: 'h1', idEstado: 1 }, { idReactivo: 'h2', idEstado: 1 }] }]
    }),
    getRespuestasCompletadas: async () => [
      { idPregunta: 'h2', detalle: JSON.stringify({ respuestas: [{ idRespuesta: 'left_0', idRespuestaSeleccionada: 'right_0' }], acierto: null }) }
    ],
    getReactivoById: async (id) => ({ id, detalle: JSON.stringify(details[id]) }),
    getPreguntaById: async () => null,
    saveExamAnswer: async () => true
  };
}

/** A structure and a column-relation question whose ids repeat. */
export function duplicatesPort(): ExamDataPort {
  const twice = (text: string) => ({ id: 'x', texto: text });
  const details: Record<string, unknown> = {
    d1: {
      tipo: 'column_relation',
      cuerpo: '<p>Relaciona</p>',
      columna1: [twice('Uno'), twice('Dos')],
      columna2: [{ id: 'y', texto: 'Tres' }, { id: 'y', texto: 'Cuatro' }]
    },
    d2: { tipo: 'open_answer', cuerpo: '<p>Escribe</p>' }
  };
  return {
    getPreguntasExamen: async () => ({
      navegacion: null,
      secciones: [
        { id: 's', nombre: 'Primera', reactivos: [{ idReactivo: 'd1', idEstado: 1 }, { idReactivo: 'd1', idEstado: 2 }] },
        { id: 's', nombre: 'Segunda', reactivos: [{ idReactivo: 'd2', idEstado: 1 }] }
      ]
    }),
    getRespuestasCompletadas: async () => [
      { idPregunta: 'd1', detalle: JSON.stringify({ respuestas: [{ idRespuesta: 'x', idRespuestaSeleccionada: 'y' }], acierto: null }) }
    ],
    getReactivoById: async (id) => ({ id, detalle: JSON.stringify(details[id]) }),
    getPreguntaById: async () => null,
    saveExamAnswer: async () => true
  };
}
