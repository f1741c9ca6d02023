export { ExamConfigStore, AppConfigStore, EXAM_CONFIG_KEY, APP_CONFIG_KEY } from './exam-config';
export { ExamBlockedStore } from './exam-blocked';
export { SessionClosedDialogStore } from './session-closed-dialog';
export { SessionConfigStore } from './session-config-store';
