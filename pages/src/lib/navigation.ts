// Navigation functions of the pages: each goes to its route in the current
// language through the router, pushing a history entry.
import { goto } from '$app/navigation';
import { getLocale } from '$lib/paraglide/runtime';
import {
  localizedTarget,
  routePaths,
  type ApplicationIds,
  type ExamIdsForRoute,
  type Query
} from './navigation-paths';

export function navigateTo(path: string, query?: Query): Promise<void> {
  return goto(localizedTarget(path, getLocale(), query));
}

export const goToLogin = (query?: Query) => navigateTo(routePaths.login(), query);
export const goToNewPassword = () => navigateTo(routePaths.newPassword());
export const goToHome = () => navigateTo(routePaths.home());
export const goToStages = (ids: ApplicationIds) => navigateTo(routePaths.stages(ids));
export const goToSystemCheck = (ids: ApplicationIds) => navigateTo(routePaths.systemCheck(ids));
export const goToDocuments = (ids: ApplicationIds) => navigateTo(routePaths.documents(ids));
export const goToExams = (ids: ApplicationIds) => navigateTo(routePaths.exams(ids));
export const goToExam = (ids: ExamIdsForRoute) => navigateTo(routePaths.exam(ids));
