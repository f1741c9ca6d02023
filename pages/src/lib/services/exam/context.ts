// The navigation state reaches the question views through the component
// context of the exam page that owns it.
import { getContext, setContext } from 'svelte';
import type { ExamNavigationState } from './navigation.svelte';

const EXAM_NAVIGATION_KEY = Symbol('exam-navigation');

export const EXAM_NAVIGATION_MISSING =
  'ExamNavigation context not found. Make sure to call setExamNavigationState() in a parent component.';

/** Registers an existing state in the calling component's context and returns it. */
export function provideExamNavigationState(state: ExamNavigationState): ExamNavigationState {
  setContext(EXAM_NAVIGATION_KEY, state);
  return state;
}

export function getExamNavigationState(): ExamNavigationState {
  const state = getContext<ExamNavigationState | undefined>(EXAM_NAVIGATION_KEY);
  if (!state) throw new Error(EXAM_NAVIGATION_MISSING);
  return state;
}
