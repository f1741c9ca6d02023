// Seed data for local runs and tests: one institution (and a second whose configuration is broken),
// one application with its stages and documents, three users, and exams with every question kind.
// The passwords below are local test fixtures, documented in README.md.

export const REGION = 'us-east-1';
export const USER_POOL_ID = 'us-east-1_Zelvane01';
export const CLIENT_ID = 'zelvanelocalpagesclient001';
export const IDENTITY_POOL_ID = 'us-east-1:6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b';
export const BUCKET = 'zelvane-applicant-objects-dev';
export const POSTHOG_TOKEN = 'phc_ZelvaneLocalStandInAnalyticsToken0000000000';

export const SEED_USERS = [
  {
    username: 'aspirante.listo', password: 'Listo#2025', status: 'CONFIRMED',
    sub: '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c01', name: 'Luis Listo Pérez', email: 'luis.listo@example.test',
  },
  {
    username: 'aspirante.nuevo', password: 'Temporal#2025', status: 'FORCE_CHANGE_PASSWORD',
    sub: '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c02', name: 'Ana Nueva Ruiz', email: 'ana.nueva@example.test',
  },
  {
    // No name and no email claims, and no applicant record: an empty home page.
    username: 'aspirante.anonimo', password: 'Anonimo#2025', status: 'CONFIRMED',
    sub: '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c03', name: null, email: null,
  },
  {
    // Exams of its own for the tests of how an attempt ends (a restart in the middle of one).
    username: 'aspirante.cierre', password: 'Cierre#2025', status: 'CONFIRMED',
    sub: '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c04', name: 'Carla Cierre Díaz', email: 'carla.cierre@example.test',
  },
  {
    // Exams of its own for the test of recordings left waiting across a restart.
    username: 'aspirante.espera', password: 'Espera#2025', status: 'CONFIRMED',
    sub: '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c05', name: 'Elena Espera Soto', email: 'elena.espera@example.test',
  },
  {
    // Exams of its own for the test of the program killed at once (every process, no warning).
    username: 'aspirante.apagon', password: 'Apagon#2025', status: 'CONFIRMED',
    sub: '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c06', name: 'Pablo Apagón Ríos', email: 'pablo.apagon@example.test',
  },
  {
    // Exams of its own for the test of answers read back from the back end.
    username: 'aspirante.lectura', password: 'Lectura#2025', status: 'CONFIRMED',
    sub: '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c07', name: 'Lucía Lectura Vega', email: 'lucia.lectura@example.test',
  },
  {
    // Exams of its own for the test of a profile disk that fills during an exam.
    username: 'aspirante.disco', password: 'Disco#2025', status: 'CONFIRMED',
    sub: '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c08', name: 'Diana Disco Vega', email: 'diana.disco@example.test',
  },
  {
    // Exams of its own for the test of answers kept while the profile disk is full.
    username: 'aspirante.memoria', password: 'Memoria#2025', status: 'CONFIRMED',
    sub: '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c09', name: 'Mario Memoria Vega', email: 'mario.memoria@example.test',
  },
  {
    // Exams of their own for the tests of leaving an exam while a save may still land.
    username: 'aspirante.duda', password: 'Duda#2025', status: 'CONFIRMED',
    sub: '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c10', name: 'Darío Duda Vega', email: 'dario.duda@example.test',
  },
  {
    username: 'aspirante.salida', password: 'Salida#2025', status: 'CONFIRMED',
    sub: '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c11', name: 'Sara Salida Vega', email: 'sara.salida@example.test',
  },
];

const INSTITUTIONS = [
  {
    id: '1', nombre: 'Instituto Tecnológico de Pruebas', color: '#1d4ed8',
    config: JSON.stringify({ colors: { primary: '#1d4ed8', secondary: '#0f766e', tertiary: '#f59e0b', neutral: '#f1f5f9' } }),
  },
  // A configuration that is not JSON: the pages fall back to `color`.
  { id: '2', nombre: 'Colegio de Configuración Dañada', color: '#b91c1c', config: '{colors: primary' },
];

const APPLICATION = {
  id: '10', id_institucion: '1', nombre: 'Admisión 2025', activa: 1, estado: 'ACTIVA',
  fecha_inicio: '2025-01-01 00:00:00', fecha_fin: '2030-12-31 23:59:59',
};

const STAGES = [
  { id: '2', nombre: 'Configuración del sistema', descripcion: 'Revisa tu cámara, micrófono y los programas abiertos.', posicion: 1 },
  { id: '1', nombre: 'Carga de documentos', descripcion: 'Sube los documentos que te solicita la institución.', posicion: 2 },
  { id: '3', nombre: 'Presentación del examen', descripcion: 'Presenta tus exámenes en el horario asignado.', posicion: 3 },
];

const REQUIREMENTS = [
  { id: '501', nombre: ' Acta de nacimiento ', instruccion: 'Sube tu acta de nacimiento escaneada.', descripcion: 'Copia legible del acta de nacimiento' },
  { id: '502', nombre: 'Comprobante de domicilio', instruccion: 'No mayor a tres meses.', descripcion: 'Recibo de luz, agua o teléfono' },
  { id: '503', nombre: 'Identificación oficial', instruccion: 'Ambos lados en un solo archivo.', descripcion: 'INE o pasaporte vigente' },
];

const SCHEDULES = [
  { id: '401', fecha_inicio: '2025-01-01 08:00', fecha_fin: '2030-12-31 20:00', duration_s: 7200 },
  { id: '402', fecha_inicio: '2025-01-01 08:00', fecha_fin: '2025-01-01 10:00', duration_s: 0 },
  { id: '403', fecha_inicio: '2025-01-01 08:00', fecha_fin: '2030-12-31 20:00', duration_s: 3600 },
];

const ENTRY_CONFIGS = [
  {
    id: '601',
    config: {
      programas: { programasBloqueados: ['gnome-calculator', 'gedit', 'xcalc', 'firefox', 'discord'], bloqueoProgramas: true },
      shortcuts: { shortcutsBloqueados: ['Ctrl+C', 'Ctrl+V', 'Ctrl+Shift+I', 'PrintScreen', 'Alt+Tab', 'Alt+F4'], bloqueoShortcuts: true },
      ia: { motorIA: 'yolov8n', version: '8.0' },
      camara: { grabar: true },
      escritorio: { grabar: true },
    },
  },
  {
    id: '602',
    config: {
      programas: { programasBloqueados: [], bloqueoProgramas: false },
      shortcuts: { shortcutsBloqueados: [], bloqueoShortcuts: false },
      ia: { motorIA: 'yolov8n', version: '8.0' },
      camara: { grabar: false },
      escritorio: { grabar: false },
    },
  },
];

const detail = (value) => JSON.stringify(value);

const QUESTIONS = [
  {
    id: '7001',
    detalle: detail({
      tipo: 'multiple_choice',
      preguntaAncla: '<p>Geografía de México</p>',
      cuerpo: '<p>¿Cuál es la capital de México?</p>',
      masDeUnaRespuesta: false,
      respuestas: [
        { id: 1, contenido: '<p>Guadalajara</p>' },
        { id: 2, contenido: '<p>Ciudad de México</p>' },
        { id: 3, contenido: '<p>Monterrey</p>' },
        { id: 4, contenido: '<p>Puebla</p>' },
      ],
    }),
  },
  {
    id: '7002',
    detalle: detail({
      tipo: 'multiple_choice',
      preguntaAncla: { cuerpo: '<p>Lee con atención: puede haber más de una respuesta correcta.</p>' },
      cuerpo: '<p>¿Cuáles de los siguientes números son <strong>primos</strong>?</p>',
      masDeUnaRespuesta: true,
      respuestas: [
        { id: 'a', texto: '2' },
        { id: 'b', texto: '9' },
        { id: 'c', cuerpo: '<p>11</p>' },
        { id: 'd', texto: '15' },
      ],
    }),
  },
  {
    id: '7003',
    detalle: detail({
      tipo: 'open_answer',
      cuerpo: '<p>Explica con tus palabras qué es la fotosíntesis.</p>',
    }),
  },
  {
    id: '7004',
    detalle: detail({
      tipo: 'column_relation',
      cuerpo: '<p>Relaciona cada fórmula con su sustancia.</p>',
      columna1: [
        { id: 11, texto: 'H<sub>2</sub>O' },
        { id: 12, texto: 'NaCl' },
        { id: 13, texto: 'CO<sub>2</sub>' },
      ],
      columna2: [
        { id: 21, texto: 'Dióxido de carbono' },
        { id: 22, texto: 'Agua' },
        { id: 23, texto: 'Sal de mesa' },
      ],
    }),
  },
  {
    id: '7005',
    detalle: detail({
      tipo: 'column_relation',
      preguntaAncla: '<p>Astronomía</p>',
      cuerpo: '<p>Relaciona cada astro con lo que es.</p>',
      columna1: ['Sol', 'Luna', 'Marte'],
      columna2: ['Planeta', 'Estrella', 'Satélite'],
    }),
  },
  {
    // No usable description: the pages fall back to the older question record.
    id: '7006',
    detalle: null,
    pregunta: {
      id: '7006',
      cuerpo: '<p>¿Cuántos lados tiene un hexágono?</p>',
      preguntaAncla: { id: '9', cuerpo: '<p>Geometría</p>' },
      masDeUnaRespuesta: false,
      respuestas: [
        { id: '1', cuerpo: '<p>Cinco</p>' },
        { id: '2', cuerpo: '<p>Seis</p>' },
        { id: '3', cuerpo: '<p>Ocho</p>' },
      ],
    },
  },
  {
    id: '7101',
    detalle: detail({
      cuerpo: '<p>Choose the correct form: "She ___ to school every day."</p>',
      respuestas: [{ id: 1, texto: 'go' }, { id: 2, texto: 'goes' }, { id: 3, texto: 'going' }],
    }),
  },
  {
    id: '7102',
    detalle: detail({ tipo: 'open_answer', cuerpo: '<p>Describe your hometown in three sentences.</p>' }),
  },
  {
    id: '7201',
    detalle: detail({
      tipo: 'multiple_choice',
      cuerpo: '<p>¿Cuánto es 7 × 8?</p>',
      respuestas: [{ id: 1, texto: '54' }, { id: 2, texto: '56' }, { id: 3, texto: '64' }],
    }),
  },
];

const EXAMS = [
  {
    id: '301', id_examen: '31', nombre: 'Examen de conocimientos generales', id_horario: '401',
    espacio_virtual: { id: '71', nombre: 'Aula virtual A' },
    structure: {
      navegacion: { id: '1', showBackButton: true, showNextButton: true, useNavigationMap: true },
      secciones: [
        { id: '81', nombre: 'Opción múltiple', posicion: 1, reactivos: [{ idReactivo: '7001', posicion: 1 }, { idReactivo: '7002', posicion: 2 }] },
        { id: '82', nombre: 'Respuesta abierta', posicion: 2, reactivos: [{ idReactivo: '7003', posicion: 3 }] },
        { id: '83', nombre: 'Relación de columnas', posicion: 3, reactivos: [{ idReactivo: '7004', posicion: 4 }, { idReactivo: '7005', posicion: 5 }] },
        { id: '84', nombre: 'Preguntas de repaso', posicion: 4, reactivos: [{ idReactivo: '7006', posicion: 6 }] },
      ],
    },
  },
  {
    id: '302', id_examen: '32', nombre: 'Examen de inglés', id_horario: '402',
    espacio_virtual: { id: '72', nombre: 'Aula virtual B' },
    structure: {
      navegacion: { id: '2', showBackButton: false, showNextButton: true, useNavigationMap: false },
      secciones: [{ id: '85', nombre: 'Reading', posicion: 1, reactivos: [{ idReactivo: '7101', posicion: 1 }, { idReactivo: '7102', posicion: 2 }] }],
    },
  },
  {
    id: '303', id_examen: '33', nombre: 'Examen diagnóstico', id_horario: '403', espacio_virtual: null,
    structure: {
      navegacion: null,
      secciones: [{ id: '86', nombre: 'Aritmética', posicion: 1, reactivos: [{ idReactivo: '7201', posicion: 1 }] }],
    },
  },
];

const APPLICANTS = [
  {
    id: '100', sub: SEED_USERS[0].sub, login: 'aspirante.listo', examBase: 9000,
    persona: { id: '1000', nombre: 'Luis', primerApellido: 'Listo', segundoApellido: 'Pérez', correo: 'luis.listo@example.test', curp: 'LIPL000101HDFSRS09' },
  },
  {
    id: '101', sub: SEED_USERS[1].sub, login: 'aspirante.nuevo', examBase: 9100,
    persona: { id: '1001', nombre: 'Ana', primerApellido: 'Nueva', segundoApellido: 'Ruiz', correo: 'ana.nueva@example.test', curp: 'NURA000202MDFVZN08' },
  },
  {
    id: '102', sub: SEED_USERS[3].sub, login: 'aspirante.cierre', examBase: 9200,
    persona: { id: '1002', nombre: 'Carla', primerApellido: 'Cierre', segundoApellido: 'Díaz', correo: 'carla.cierre@example.test', curp: 'CIDC000303MDFRZR07' },
  },
  {
    id: '103', sub: SEED_USERS[4].sub, login: 'aspirante.espera', examBase: 9300,
    persona: { id: '1003', nombre: 'Elena', primerApellido: 'Espera', segundoApellido: 'Soto', correo: 'elena.espera@example.test', curp: 'ESSE000404MDFSTL06' },
  },
  {
    id: '104', sub: SEED_USERS[5].sub, login: 'aspirante.apagon', examBase: 9400,
    persona: { id: '1004', nombre: 'Pablo', primerApellido: 'Apagón', segundoApellido: 'Ríos', correo: 'pablo.apagon@example.test', curp: 'APRP000505HDFPSB05' },
  },
  {
    id: '105', sub: SEED_USERS[6].sub, login: 'aspirante.lectura', examBase: 9500,
    persona: { id: '1005', nombre: 'Lucía', primerApellido: 'Lectura', segundoApellido: 'Vega', correo: 'lucia.lectura@example.test', curp: 'LEVL000505MDFCGC05' },
  },
  {
    id: '106', sub: SEED_USERS[7].sub, login: 'aspirante.disco', examBase: 9600,
    persona: { id: '1006', nombre: 'Diana', primerApellido: 'Disco', segundoApellido: 'Vega', correo: 'diana.disco@example.test', curp: 'DIVD000505MDFSGN05' },
  },
  {
    id: '107', sub: SEED_USERS[8].sub, login: 'aspirante.memoria', examBase: 9700,
    persona: { id: '1007', nombre: 'Mario', primerApellido: 'Memoria', segundoApellido: 'Vega', correo: 'mario.memoria@example.test', curp: 'MEVM000505HDFMGR05' },
  },
  {
    id: '108', sub: SEED_USERS[9].sub, login: 'aspirante.duda', examBase: 9800,
    persona: { id: '1008', nombre: 'Darío', primerApellido: 'Duda', segundoApellido: 'Vega', correo: 'dario.duda@example.test', curp: 'DUVD000606HDFDGR04' },
  },
  {
    id: '109', sub: SEED_USERS[10].sub, login: 'aspirante.salida', examBase: 9900,
    persona: { id: '1009', nombre: 'Sara', primerApellido: 'Salida', segundoApellido: 'Vega', correo: 'sara.salida@example.test', curp: 'SAVS000707MDFLGR03' },
  },
];

export function seedDatabase(db, hashSecret) {
  const now = Math.floor(Date.now() / 1000);
  const insertUser = db.prepare(
    `INSERT INTO users (username, sub, password_hash, status, name, email, email_verified, picture, created_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?)`,
  );
  for (const u of SEED_USERS) {
    insertUser.run(u.username, u.sub, hashSecret(u.password), u.status, u.name, u.email, u.email ? 1 : 0, now);
  }
  const insertInstitution = db.prepare('INSERT INTO institutions (id, nombre, color, config) VALUES (?, ?, ?, ?)');
  for (const i of INSTITUTIONS) insertInstitution.run(i.id, i.nombre, i.color, i.config);
  const a = APPLICATION;
  db.prepare(
    'INSERT INTO applications (id, id_institucion, nombre, activa, estado, fecha_inicio, fecha_fin) VALUES (?, ?, ?, ?, ?, ?, ?)',
  ).run(a.id, a.id_institucion, a.nombre, a.activa, a.estado, a.fecha_inicio, a.fecha_fin);
  const insertStage = db.prepare(
    'INSERT INTO stages (id, id_aplicacion, nombre, descripcion, activa, posicion) VALUES (?, ?, ?, ?, 1, ?)',
  );
  for (const s of STAGES) insertStage.run(s.id, a.id, s.nombre, s.descripcion, s.posicion);
  const insertRequirement = db.prepare(
    `INSERT INTO requirements (id, id_aplicacion, id_etapa, nombre, activa, instruccion, descripcion, detalle, posicion)
     VALUES (?, ?, '1', ?, 1, ?, ?, ?, ?)`,
  );
  REQUIREMENTS.forEach((r, i) =>
    insertRequirement.run(r.id, a.id, r.nombre, r.instruccion, r.descripcion,
      JSON.stringify({ extensiones: ['.pdf', '.png', '.jpeg', '.jpg'], tamanoMaximoMb: 10 }), i + 1),
  );
  const insertSchedule = db.prepare(
    'INSERT INTO schedules (id, id_aplicacion, fecha_inicio, fecha_fin, duration_s, ends_at) VALUES (?, ?, ?, ?, ?, ?)',
  );
  for (const s of SCHEDULES) insertSchedule.run(s.id, a.id, s.fecha_inicio, s.fecha_fin, s.duration_s, now + s.duration_s);
  const insertConfig = db.prepare('INSERT INTO entry_configs (id, config) VALUES (?, ?)');
  for (const c of ENTRY_CONFIGS) insertConfig.run(c.id, JSON.stringify(c.config));
  const insertQuestion = db.prepare('INSERT INTO questions (id, detalle, pregunta) VALUES (?, ?, ?)');
  for (const q of QUESTIONS) insertQuestion.run(q.id, q.detalle, q.pregunta ? JSON.stringify(q.pregunta) : null);
  const insertExam = db.prepare(
    'INSERT INTO exams (id, id_examen, nombre, id_horario, espacio_virtual, structure) VALUES (?, ?, ?, ?, ?, ?)',
  );
  for (const e of EXAMS) {
    insertExam.run(e.id, e.id_examen, e.nombre, e.id_horario,
      e.espacio_virtual ? JSON.stringify(e.espacio_virtual) : null, JSON.stringify(e.structure));
  }
  const insertApplicant = db.prepare(
    "INSERT INTO applicants (id, id_aplicacion, id_persona, cognito_sub, login, id_estado, persona) VALUES (?, ?, ?, ?, ?, '1', ?)",
  );
  const insertApplicantExam = db.prepare(
    `INSERT INTO applicant_exams (id, id_aplicante, id_aplicacion, id_configuracion_examen, id_configuracion_ingreso, id_estado, posicion)
     VALUES (?, ?, ?, ?, ?, ?, ?)`,
  );
  for (const p of APPLICANTS) {
    insertApplicant.run(p.id, a.id, p.persona.id, p.sub, p.login, JSON.stringify(p.persona));
    // In time and startable; out of its schedule; already finished (sharing the first entry configuration).
    insertApplicantExam.run(String(p.examBase + 1), p.id, a.id, '301', '601', '1', 1);
    insertApplicantExam.run(String(p.examBase + 2), p.id, a.id, '302', '602', '1', 2);
    insertApplicantExam.run(String(p.examBase + 3), p.id, a.id, '303', '601', '4', 3);
  }
}
