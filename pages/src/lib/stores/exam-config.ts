// The chosen exam and its configuration, written by the exam list and read by
// the exam page, the camera analysis view and the system check.
import type { ConfiguracionAplicacion, ConfiguracionExamen } from '$lib/services/data/types';
import { SessionConfigStore } from './session-config-store';

export const EXAM_CONFIG_KEY = 'supervisor_exam_config';
export const APP_CONFIG_KEY = 'supervisor_app_config';

/** The chosen exam's `configuracionExamen` record. */
export const ExamConfigStore = new SessionConfigStore<ConfiguracionExamen>(EXAM_CONFIG_KEY);

/** The chosen exam's entry configuration (`spConfiguracionAplicacion`). */
export const AppConfigStore = new SessionConfigStore<ConfiguracionAplicacion>(APP_CONFIG_KEY);
