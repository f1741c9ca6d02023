// The two guards that split the route tree: each runs while its area is being
// loaded, before it is shown, and answers whether the area may be shown.
import { goToHome, goToLogin } from '$lib/navigation';
import { AuthService } from './auth-service';
import { ResultCode } from './codes';

// The sign-in service starts with the page code: it restores the last session.
AuthService.getInstance();

/** Guest area: a signed-in user goes on to the home page. */
export async function guestGuard(): Promise<boolean> {
  if (await AuthService.getInstance().isAuthenticatedAndRefreshIfNeeded()) {
    await goToHome();
    return false;
  }
  return true;
}

/** Signed-in area: nobody signed in goes to the sign-in page. */
export async function signedInGuard(): Promise<boolean> {
  const auth = AuthService.getInstance();
  if (!(await auth.isAuthenticatedAndRefreshIfNeeded())) {
    await goToLogin(auth.sessionEnded ? sessionEndedQuery() : undefined);
    return false;
  }
  return true;
}

/** The sign-in page's notice that the pool would not renew the session any more. */
export function sessionEndedQuery(): { code: string } {
  return { code: ResultCode.REFRESH_TOKEN_EXPIRED };
}

/**
 * While the signed-in area is open: when the pool refuses to renew the
 * session, the applicant is taken to the sign-in page with its notice.
 * Leaving the area runs the pages' own "before leaving" steps (the exam page
 * keeps its unconfirmed answers for the next sign-in).
 */
export function leaveWhenSessionEnds(): () => void {
  return AuthService.getInstance().onSessionEnded.subscribe((ended) => {
    if (ended) void goToLogin(sessionEndedQuery());
  });
}
