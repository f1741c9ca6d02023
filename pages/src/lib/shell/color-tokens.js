// The theme's colour tokens (custom properties on the document root, see
// app.css; the institution's colours override some while an application is
// open). Shared by the build's CSS fallbacks (css-fallbacks.js) and by
// color-channels.ts, which keeps their channels for engines without
// color-mix().
export const COLOR_TOKENS = [
  'background', 'foreground', 'card', 'card-foreground', 'popover', 'popover-foreground',
  'primary', 'primary-foreground', 'secondary', 'secondary-foreground', 'tertiary', 'neutral',
  'muted', 'muted-foreground', 'accent', 'accent-foreground', 'destructive', 'border', 'input', 'ring',
  'sidebar', 'sidebar-foreground', 'sidebar-primary', 'sidebar-primary-foreground', 'sidebar-accent',
  'sidebar-accent-foreground', 'sidebar-border', 'sidebar-ring'
];

/** The variable holding a token's red, green and blue channels ("r g b"). */
export const channelsVariable = (/** @type {string} */ token) => `--zv-rgb-${token}`;
/** The variable holding a token's own alpha (0 to 1). */
export const alphaVariable = (/** @type {string} */ token) => `--zv-alpha-${token}`;
