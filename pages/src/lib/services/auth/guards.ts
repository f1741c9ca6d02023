// The two guards that split the route tree: each runs while its area is being
// loaded, before it is shown, and answers whether the area may be shown.
import { goToHome, goToLogin } from '$lib/navigation';
import { AuthService } from './auth-service';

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
  if (!(await AuthService.getInstance().isAuthenticatedAndRefreshIfNeeded())) {
    await goToLogin();
    return false;
  }
  return true;
}
