// The pages run in Chromium 102 inside the window: see css-fallbacks.js.
import { chromium102Fallbacks } from './css-fallbacks.js';

export default { plugins: [chromium102Fallbacks()] };
