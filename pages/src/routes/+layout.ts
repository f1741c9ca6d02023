import { Buffer } from 'buffer';

// The pages run only in the client: no server rendering, no pre-rendering.
export const ssr = false;
export const prerender = false;

// Libraries inside the pages (the cloud SDKs) expect a global Buffer.
(globalThis as { Buffer?: typeof Buffer }).Buffer = Buffer;
