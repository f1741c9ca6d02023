// Resolvers of the GraphQL API over the SQLite store. Every record that names a user, an applicant
// or an applicant exam is checked against the signed-in user of the request.
import crypto from 'node:crypto';
import { GraphQLError } from 'graphql';

const now = () => Math.floor(Date.now() / 1000);

export function apiError(errorType, message) {
  return new GraphQLError(message, { extensions: { errorType } });
}

const parse = (text, fallback = null) => {
  if (text == null) return fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
};

/** Builds the root value for one request; `ctx.sub` is the signed-in user's sub. */
export function makeRoot(db, faults) {
  const q = (sql) => db.prepare(sql);

  const requireSelf = (ctx, sub, field) => {
    if (String(sub) !== ctx.sub) throw apiError('Unauthorized', `Not Authorized to access ${field} on type ${ctx.rootType}`);
  };
  const ownApplicant = (ctx, idAplicante, field) => {
    const row = q('SELECT * FROM applicants WHERE id = ?').get(String(idAplicante));
    if (!row) throw apiError('NotFound', `Aplicante ${idAplicante} not found`);
    requireSelf(ctx, row.cognito_sub, field);
    return row;
  };
  const ownExam = (ctx, idAplicanteExamen, field) => {
    const row = q(
      `SELECT ae.*, a.cognito_sub FROM applicant_exams ae JOIN applicants a ON a.id = ae.id_aplicante WHERE ae.id = ?`,
    ).get(String(idAplicanteExamen));
    if (!row) throw apiError('NotFound', `AplicanteExamen ${idAplicanteExamen} not found`);
    requireSelf(ctx, row.cognito_sub, field);
    return row;
  };

  const institution = (id) => {
    const row = q('SELECT * FROM institutions WHERE id = ?').get(String(id));
    return row ? { id: row.id, nombre: row.nombre, color: row.color, config: row.config } : null;
  };

  const applicantExam = (row) => {
    const exam = q('SELECT * FROM exams WHERE id = ?').get(row.id_configuracion_examen);
    const schedule = exam ? q('SELECT * FROM schedules WHERE id = ?').get(exam.id_horario) : null;
    return {
      id: row.id,
      idEstado: row.id_estado,
      configuracionExamen: exam && {
        id: exam.id,
        idExamen: exam.id_examen,
        nombre: exam.nombre,
        horario: schedule && {
          id: schedule.id, idAplicacion: schedule.id_aplicacion, fechaInicio: schedule.fecha_inicio, fechaFin: schedule.fecha_fin,
        },
        espacioVirtual: parse(exam.espacio_virtual),
      },
      configuracionIngreso: row.id_configuracion_ingreso ? { id: row.id_configuracion_ingreso } : null,
    };
  };

  const application = (row, idAplicante = null) => ({
    id: row.id,
    nombre: row.nombre,
    activa: Boolean(row.activa),
    estado: row.estado,
    fechaInicio: row.fecha_inicio,
    fechaFin: row.fecha_fin,
    institucion: () => institution(row.id_institucion),
    examenes: () =>
      idAplicante === null
        ? []
        : q('SELECT * FROM applicant_exams WHERE id_aplicante = ? ORDER BY posicion, id').all(idAplicante).map(applicantExam),
  });

  const resolvers = {
    // Queries
    spAplicacionesByAplicanteSub({ id }, ctx) {
      requireSelf(ctx, id, 'spAplicacionesByAplicanteSub');
      return q(
        `SELECT ap.*, a.id AS id_aplicante FROM applicants a JOIN applications ap ON ap.id = a.id_aplicacion
         WHERE a.cognito_sub = ? ORDER BY ap.id`,
      ).all(String(id)).map((row) => application(row, row.id_aplicante));
    },
    spAplicacion({ id }, ctx) {
      const row = q('SELECT * FROM applications WHERE id = ?').get(String(id));
      if (!row) return null;
      const applicant = q('SELECT id FROM applicants WHERE id_aplicacion = ? AND cognito_sub = ?').get(row.id, ctx.sub);
      return application(row, applicant ? applicant.id : null);
    },
    spInstitucion({ id }) {
      return institution(id);
    },
    spConfiguracionAplicacion({ id }) {
      const row = q('SELECT config FROM entry_configs WHERE id = ?').get(String(id));
      return row ? parse(row.config) : null;
    },
    spTiempoRestante({ idHorario }) {
      const row = q('SELECT ends_at FROM schedules WHERE id = ?').get(String(idHorario));
      if (!row) throw apiError('NotFound', `Horario ${idHorario} not found`);
      return Math.max(0, row.ends_at - now());
    },
    tgPreguntas({ idAplicanteExamen }, ctx) {
      const ae = ownExam(ctx, idAplicanteExamen, 'tgPreguntas');
      const exam = q('SELECT structure FROM exams WHERE id = ?').get(ae.id_configuracion_examen);
      if (!exam) return null;
      const structure = parse(exam.structure, {});
      const states = new Map(
        q('SELECT id_pregunta, id_estado FROM answers WHERE id_aplicante_examen = ?').all(ae.id)
          .map((r) => [r.id_pregunta, Number(r.id_estado)]),
      );
      return {
        idEstado: Number(ae.id_estado),
        navegacion: structure.navegacion ?? null,
        secciones: (structure.secciones || []).map((s) => ({
          ...s,
          reactivos: (s.reactivos || []).map((r) => ({ ...r, idEstado: states.get(r.idReactivo) ?? 1 })),
        })),
      };
    },
    tgRespuestasCompletadasByAplicanteExamen({ idAplicanteExamen }, ctx) {
      const ae = ownExam(ctx, idAplicanteExamen, 'tgRespuestasCompletadasByAplicanteExamen');
      return q('SELECT * FROM answers WHERE id_aplicante_examen = ? ORDER BY id').all(ae.id).map((r) => ({
        id: String(r.id), idAplicanteExamen: r.id_aplicante_examen, idAplicacion: r.id_aplicacion,
        idPregunta: r.id_pregunta, idEstado: r.id_estado, detalle: r.detalle,
      }));
    },
    tgReactivo({ id }) {
      const row = q('SELECT id, detalle FROM questions WHERE id = ?').get(String(id));
      return row ? { id: row.id, detalle: row.detalle } : null;
    },
    tgPregunta({ id }) {
      const row = q('SELECT pregunta FROM questions WHERE id = ?').get(String(id));
      return row ? parse(row.pregunta) : null;
    },
    spRequerimientos({ idAplicacion, idEtapa }) {
      return q('SELECT * FROM requirements WHERE id_aplicacion = ? AND id_etapa = ? ORDER BY posicion, id')
        .all(String(idAplicacion), String(idEtapa))
        .map((r) => ({
          id: r.id, nombre: r.nombre, activa: Boolean(r.activa), instruccion: r.instruccion, descripcion: r.descripcion, detalle: r.detalle,
        }));
    },
    spAplicanteBySub({ id }, ctx) {
      requireSelf(ctx, id, 'spAplicanteBySub');
      const row = q('SELECT * FROM applicants WHERE cognito_sub = ? ORDER BY id').get(String(id));
      if (!row) return null;
      return {
        id: row.id, idAplicacion: row.id_aplicacion, idPersonaAplicante: row.id_persona, cognitoSub: row.cognito_sub,
        login: row.login, idEstado: row.id_estado, personaAplicante: parse(row.persona),
      };
    },
    spEtapasAplicacion({ idAplicante }, ctx) {
      const applicant = ownApplicant(ctx, idAplicante, 'spEtapasAplicacion');
      const pending = q(
        `SELECT COUNT(*) AS n FROM requirements r WHERE r.id_aplicacion = ? AND r.id_etapa = ? AND r.activa = 1
         AND NOT EXISTS (SELECT 1 FROM requirement_completions c WHERE c.id_aplicante = ? AND c.id_requerimiento = r.id)`,
      );
      const completed = q('SELECT 1 FROM stage_completions WHERE id_aplicante = ? AND id_etapa = ?');
      const hasRequirements = q('SELECT COUNT(*) AS n FROM requirements WHERE id_aplicacion = ? AND id_etapa = ? AND activa = 1');
      return q('SELECT * FROM stages WHERE id_aplicacion = ? ORDER BY posicion, id').all(applicant.id_aplicacion).map((s) => {
        const byRequirements = hasRequirements.get(s.id_aplicacion, s.id).n > 0
          && pending.get(s.id_aplicacion, s.id, applicant.id).n === 0;
        return {
          id: s.id, nombre: s.nombre, descripcion: s.descripcion, activa: Boolean(s.activa),
          completada: byRequirements || Boolean(completed.get(applicant.id, s.id)),
        };
      });
    },

    // Mutations
    spCompletarRequerimiento({ input }, ctx) {
      ownApplicant(ctx, input.idAplicante, 'spCompletarRequerimiento');
      if (!q('SELECT 1 FROM requirements WHERE id = ?').get(String(input.idRequerimiento))) {
        throw apiError('NotFound', `Requerimiento ${input.idRequerimiento} not found`);
      }
      q('INSERT INTO requirement_completions (id_aplicante, id_requerimiento, cognito_sub, at) VALUES (?, ?, ?, ?)')
        .run(String(input.idAplicante), String(input.idRequerimiento), ctx.sub, now());
      return true;
    },
    spSaveConexion({ idAplicanteExamen }, ctx) {
      const ae = ownExam(ctx, idAplicanteExamen, 'spSaveConexion');
      const id = crypto.randomUUID();
      q('INSERT INTO connections (id, id_aplicante_examen, cognito_sub, at) VALUES (?, ?, ?, ?)').run(id, ae.id, ctx.sub, now());
      if (ae.id_estado === '1') q("UPDATE applicant_exams SET id_estado = '2' WHERE id = ?").run(ae.id);
      return id;
    },
    spSaveIdentityId({ cognitoSub, identityId }, ctx) {
      requireSelf(ctx, cognitoSub, 'spSaveIdentityId');
      q('INSERT INTO saved_identity_ids (cognito_sub, identity_id, at) VALUES (?, ?, ?)').run(String(cognitoSub), identityId, now());
      return true;
    },
    spSaveActiveSession({ cognitoSub }, ctx) {
      requireSelf(ctx, cognitoSub, 'spSaveActiveSession');
      q('INSERT INTO active_sessions (cognito_sub, at) VALUES (?, ?)').run(String(cognitoSub), now());
      return true;
    },
    tgSaveRespuesta({ input }, ctx) {
      const ae = ownExam(ctx, input.idAplicanteExamen, 'tgSaveRespuesta');
      q('INSERT INTO answer_log (cognito_sub, input, at) VALUES (?, ?, ?)').run(ctx.sub, JSON.stringify(input), now());
      q(
        `INSERT INTO answers (id_aplicante_examen, id_aplicacion, id_pregunta, id_estado, detalle, updated_at)
         VALUES (?, ?, ?, ?, ?, ?)
         ON CONFLICT (id_aplicante_examen, id_pregunta) DO UPDATE SET
           id_aplicacion = excluded.id_aplicacion, id_estado = excluded.id_estado, detalle = excluded.detalle,
           updated_at = excluded.updated_at`,
      ).run(ae.id, String(input.idAplicacion), String(input.idPregunta), String(input.idEstado), input.respuesta, now());
      return true;
    },
    tgChangeEstadoAplicanteExamen({ input }, ctx) {
      if (!input) throw apiError('ValidationError', 'input is required');
      const ae = ownExam(ctx, input.id, 'tgChangeEstadoAplicanteExamen');
      q("INSERT INTO state_changes (mutation, id_aplicante_examen, id_estado, cognito_sub, at) VALUES ('tg', ?, ?, ?, ?)")
        .run(ae.id, String(input.idEstado), ctx.sub, now());
      q('UPDATE applicant_exams SET id_estado = ? WHERE id = ?').run(String(input.idEstado), ae.id);
      return true;
    },
    spChangeEstadoAplicanteExamen({ input }, ctx) {
      const ae = ownExam(ctx, input.idAplicanteExamen, 'spChangeEstadoAplicanteExamen');
      q("INSERT INTO state_changes (mutation, id_aplicante_examen, id_estado, cognito_sub, at) VALUES ('sp', ?, ?, ?, ?)")
        .run(ae.id, String(input.idEstado), ctx.sub, now());
      q('UPDATE applicant_exams SET id_estado = ? WHERE id = ?').run(String(input.idEstado), ae.id);
      return true;
    },
    saveEventoOS({ input }, ctx) {
      requireSelf(ctx, input.cognitoSub, 'saveEventoOS');
      q('INSERT INTO events_os (cognito_sub, input, at) VALUES (?, ?, ?)').run(ctx.sub, JSON.stringify(input), now());
      return true;
    },
    saveEventoIA({ input }, ctx) {
      requireSelf(ctx, input.cognitoSub, 'saveEventoIA');
      q('INSERT INTO events_ia (cognito_sub, input, at) VALUES (?, ?, ?)').run(ctx.sub, JSON.stringify(input), now());
      return true;
    },
  };

  // Every root field first consults the injected faults (tests make a field fail or answer a value).
  const root = {};
  for (const [name, fn] of Object.entries(resolvers)) {
    root[name] = (args, ctx, info) => {
      const fault = faults.take({ field: name, operationName: ctx.operationName });
      if (fault) {
        if (fault.message !== undefined) throw apiError(fault.errorType || 'InjectedFault', fault.message);
        return fault.value;
      }
      return fn(args, { ...ctx, rootType: info.parentType.name });
    };
  }
  return root;
}

/** A fault of the link in front of the API rather than of the API: it delays or repeats a request. */
const isDelivery = (f) => f.holdMs !== undefined || f.duplicateAfterMs !== undefined || f.replyStatus !== undefined;

/** The request's variables match every `match` entry (compared as texts, in `input` or at the top). */
function variablesMatch(match, variables) {
  if (!match) return true;
  const input = variables?.input && typeof variables.input === 'object' ? variables.input : {};
  return Object.entries(match).every(([key, value]) => String(input[key] ?? variables?.[key]) === String(value));
}

/**
 * Faults injected by tests: each matches a root field and/or an operation name, and either fails
 * the field with `message`, answers `value` instead, (with `status`) fails the whole request, or
 * (with `delayMs`) answers the whole request that much later. A delivery fault (an operation name, optionally `match` on its variables) is one of the link:
 * `holdMs` holds the request that long before the API sees it (the client may have given up by
 * then; the API still applies it), `duplicateAfterMs` lets it through and delivers a second copy
 * of it that much later, `replyStatus` lets it through (the API applies it) and answers its client
 * with that HTTP status instead of the API's answer.
 */
export class Faults {
  constructor() {
    this.list = [];
  }

  add(fault) {
    const f = { times: 1, ...fault };
    if (!f.field && !f.operationName) throw Object.assign(new Error('a fault needs field or operationName'), { status: 400 });
    if (f.delayMs !== undefined && !(Number.isFinite(f.delayMs) && f.delayMs >= 0 && f.operationName && !f.field)) {
      throw Object.assign(new Error('delayMs (0 or more milliseconds) holds a whole request: give it with operationName only'), { status: 400 });
    }
    if (f.replyStatus !== undefined) {
      if (f.field || f.status !== undefined || f.delayMs !== undefined || f.holdMs !== undefined
        || f.duplicateAfterMs !== undefined || !Number.isInteger(f.replyStatus) || f.replyStatus < 400 || f.replyStatus > 599) {
        throw Object.assign(new Error('replyStatus (an HTTP error status) is a delivery fault of its own, with operationName'), { status: 400 });
      }
    } else if (isDelivery(f)) {
      const ms = f.holdMs ?? f.duplicateAfterMs;
      if (f.field || f.status !== undefined || f.delayMs !== undefined
        || (f.holdMs !== undefined && f.duplicateAfterMs !== undefined) || !Number.isFinite(ms) || ms <= 0) {
        throw Object.assign(new Error('a delivery fault is an operationName with one positive holdMs or duplicateAfterMs'), { status: 400 });
      }
    }
    this.list.push(f);
    return f;
  }

  clear() {
    this.list = [];
  }

  /** A fault of the whole request: a refusal (`status`) or a late answer (`delayMs`). */
  static requestLevel(f) {
    return f.status !== undefined || f.delayMs !== undefined;
  }

  #use(i) {
    const f = this.list[i];
    if (f.times > 0 && --f.times === 0) this.list.splice(i, 1);
    return f;
  }

  /** Takes the first matching fault (request-level when `requestLevel`), counting down its uses. */
  take({ field, operationName }, requestLevel = false) {
    const i = this.list.findIndex(
      (f) => !isDelivery(f) && (requestLevel ? Faults.requestLevel(f) : !Faults.requestLevel(f))
        && (!f.field || f.field === field) && (!f.operationName || f.operationName === operationName)
        && (!requestLevel || !f.field),
    );
    return i < 0 ? null : this.#use(i);
  }

  /** Takes the first delivery fault matching the request, counting down its uses. */
  takeDelivery({ operationName, variables }) {
    const i = this.list.findIndex(
      (f) => isDelivery(f) && f.operationName === operationName && variablesMatch(f.match, variables),
    );
    return i < 0 ? null : this.#use(i);
  }
}
