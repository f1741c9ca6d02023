// The pages run only in the client: no server rendering, no pre-rendering.
export const ssr = false;
export const prerender = false;
