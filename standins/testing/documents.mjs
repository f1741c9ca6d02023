// The GraphQL documents the pages send, each with variables for the seeded user "aspirante.listo"
// (sub ...3c01, applicant 100, application 10, institution 1, applicant exam 9001).
export const SUB = '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c01';

export const DOCUMENTS = [
  ['GetAplicationsBySub', 'query GetAplicationsBySub($id: ID!) { spAplicacionesByAplicanteSub(id: $id) { activa estado fechaFin fechaInicio id institucion { id nombre color } nombre } }', { id: SUB }],
  ['GetApplication', 'query GetApplication($id: ID!) { spAplicacionesByAplicanteSub(id: $id) { id nombre examenes { id idEstado configuracionExamen { id idExamen nombre horario { id idAplicacion fechaInicio fechaFin } espacioVirtual { id nombre } } configuracionIngreso { id } } } }', { id: SUB }],
  ['GetApplication', 'query GetApplication($id: ID!) { spAplicacion(id: $id) { activa estado fechaFin fechaInicio id institucion { id nombre color } nombre } }', { id: '10' }],
  ['GetApplication', 'query GetApplication($id: ID!) { spAplicacion(id: $id) { nombre } }', { id: '10' }],
  ['GetInstitucion', 'query GetInstitucion($id: ID!) { spInstitucion(id: $id) { id nombre color config } }', { id: '1' }],
  ['GetConfigExamen', 'query GetConfigExamen($id: ID!) { spConfiguracionAplicacion(id: $id) { programas { programasBloqueados bloqueoProgramas } shortcuts { shortcutsBloqueados bloqueoShortcuts } ia { motorIA version } camara { grabar } escritorio { grabar } } }', { id: '601' }],
  ['GetTiempoRestante', 'query GetTiempoRestante($idHorario: ID!) { spTiempoRestante(idHorario: $idHorario) }', { idHorario: '401' }],
  ['MyQuery', 'query MyQuery($idAplicanteExamen: ID!) { tgPreguntas(idAplicanteExamen: $idAplicanteExamen) { idEstado navegacion { id showBackButton showNextButton } secciones { id nombre posicion reactivos { idEstado idReactivo posicion } } } }', { idAplicanteExamen: '9001' }],
  ['GetRespuestasCompletadas', 'query GetRespuestasCompletadas($idAplicanteExamen: ID!) { tgRespuestasCompletadasByAplicanteExamen(idAplicanteExamen: $idAplicanteExamen) { id idAplicanteExamen idAplicacion idPregunta idEstado detalle } }', { idAplicanteExamen: '9001' }],
  ['GetReactivo', 'query GetReactivo($id: ID!) { tgReactivo(id: $id) { id detalle } }', { id: '7001' }],
  ['GetPregunta', 'query GetPregunta($id: ID!) { tgPregunta(id: $id) { id cuerpo preguntaAncla { id cuerpo } masDeUnaRespuesta respuestas { id cuerpo } } }', { id: '7006' }],
  ['GetRequerimientoByEtapa', 'query GetRequerimientoByEtapa($idAplicacion: ID!, $idEtapa: ID!) { spRequerimientos(idAplicacion: $idAplicacion, idEtapa: $idEtapa) { id nombre activa instruccion descripcion detalle } }', { idAplicacion: '10', idEtapa: '1' }],
  ['GetAplicanteBySub', 'query GetAplicanteBySub($id: ID!) { spAplicanteBySub(id: $id) { id } }', { id: SUB }],
  ['GetAplicanteBySub', 'query GetAplicanteBySub($id: ID!) { spAplicanteBySub(id: $id) { id idAplicacion idPersonaAplicante cognitoSub login idEstado personaAplicante { id nombre primerApellido segundoApellido correo curp } } }', { id: SUB }],
  ['GetEtapasAplicaciones', 'query GetEtapasAplicaciones($idAplicante: ID!) { spEtapasAplicacion(idAplicante: $idAplicante) { id nombre descripcion completada activa } }', { idAplicante: '100' }],
  ['MarkReqCompleted', 'mutation MarkReqCompleted($input: CompletarRequerimiento!) { spCompletarRequerimiento(input: $input) }', { input: { idAplicante: '100', idRequerimiento: '501' } }],
  ['SaveConexion', 'mutation SaveConexion($idAplicanteExamen: ID!) { spSaveConexion(idAplicanteExamen: $idAplicanteExamen) }', { idAplicanteExamen: '9001' }],
  ['SaveIdentityId', 'mutation SaveIdentityId($cognitoSub: ID!, $identityId: String!) { spSaveIdentityId(cognitoSub: $cognitoSub, identityId: $identityId) }', { cognitoSub: SUB, identityId: 'us-east-1:11111111-2222-3333-4444-555555555555' }],
  ['SaveActiveSession', 'mutation SaveActiveSession($cognitoSub: ID!) { spSaveActiveSession(cognitoSub: $cognitoSub) }', { cognitoSub: SUB }],
  ['SaveRespuesta', 'mutation SaveRespuesta($input: RespuestaAplicante!) { tgSaveRespuesta(input: $input) }', { input: { idAplicacion: '10', idAplicanteExamen: '9001', idPregunta: '7001', respuesta: '{"respuestas":[{"idRespuesta":2,"idRespuestaSeleccionada":2}],"acierto":null}', idEstado: '3' } }],
  ['TgChangeEstadoAplicanteExamen', 'mutation TgChangeEstadoAplicanteExamen($input: TGChangeEstadoAplicanteExamen) { tgChangeEstadoAplicanteExamen(input: $input) }', { input: { id: '9002', idEstado: '4' } }],
  ['SpChangeEstadoAplicanteExamen', 'mutation SpChangeEstadoAplicanteExamen($input: ChangeEstadoAplicanteExamen!) { spChangeEstadoAplicanteExamen(input: $input) }', { input: { idAplicanteExamen: '9002', idEstado: '4' } }],
  ['SaveEventoOS', 'mutation SaveEventoOS($input: EventoOS!) { saveEventoOS(input: $input) }', { input: { cognitoSub: SUB, idAplicacion: '10', idAplicanteExamen: '9001', idExamen: '', idInstitucion: '1', programaDetectado: 'gnome-calculator', tipoEvento: 'BLACKLISTED_PROCESS_DETECTED' } }],
  ['SaveEventoIA', 'mutation SaveEventoIA($input: EventoIA!) { saveEventoIA(input: $input) }', { input: { cognitoSub: SUB, idAplicacion: '10', idAplicanteExamen: '9001', idExamen: '31', idInstitucion: '1', detalles: { laptop: 0, person: 2, remote: 0, tv: 0, cellPhone: 1 }, duracion: 4, tipoEvento: 'MULTIPLE_PEOPLE', frameKey: '1/10/id/sessions/u/webcam/frames/1.png', chunkKeys: '["1/10/id/sessions/u/webcam/chunks/5.webm"]', latenciaInvokeMsec: 12.5, latenciaSpawnMsec: null, latenciaInferenciaMsec: 40.1, latenciaTotalMsec: 60, fpsPromedio: 4.9, confianzaPromedio: 0.81, numDetecciones: 3, deteccionesPorClase: '{"person":2,"cell phone":1}' } }],
];
