import type { Reroute } from '@sveltejs/kit';
import { deLocalizeUrl } from '$lib/paraglide/runtime';

// Routes are matched on the Spanish path: "/en/user" shows the route "/user".
// The window opens the start document by its file name, "/index.html", which
// is the route "/".
export const reroute: Reroute = (request) => {
  const path = deLocalizeUrl(request.url).pathname;
  return path === '/index.html' ? '/' : path;
};
