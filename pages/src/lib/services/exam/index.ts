// The exam engine as the exam page uses it.
import { provideExamNavigationState } from './context';
import { defaultExamEngineDeps } from './default-deps';
import { ExamNavigationState } from './navigation.svelte';
import type { ExamEngineDeps } from './ports';

export { getExamNavigationState, provideExamNavigationState } from './context';
export { ExamNavigationState } from './navigation.svelte';
export { saveStateOf } from './answer-delivery.svelte';
export { parseQuestionDetail, questionFromPregunta } from './parse';
export type { ExamDataPort, ExamEngineDeps, ExamTelemetryPort } from './ports';
export * from './types';

/**
 * Creates the exam page's navigation state and registers it for the question
 * views below it. Call once, while the page component is being created.
 */
export function setExamNavigationState(deps: ExamEngineDeps = defaultExamEngineDeps()): ExamNavigationState {
  return provideExamNavigationState(new ExamNavigationState(deps));
}
