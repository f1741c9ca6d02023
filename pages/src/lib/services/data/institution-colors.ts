// The institution's colours on the document root while an application's pages
// are open.

export const COLOR_VARIABLES = ['primary', 'secondary', 'tertiary', 'neutral'] as const;
export type ColorName = (typeof COLOR_VARIABLES)[number];

/**
 * The root variables to set for an institution: from `config.colors` when the
 * configuration parses, from `color` (as the primary colour) when there is no
 * configuration or it is not JSON. A configuration without `colors` sets nothing.
 */
export function institutionColors(
  institution: { color?: string | null; config?: string | null },
  onInvalidConfig: (error: unknown) => void = () => {}
): Partial<Record<ColorName, string>> {
  const out: Partial<Record<ColorName, string>> = {};
  const color = institution.color ?? '';
  if (institution.config) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(institution.config);
    } catch (error) {
      onInvalidConfig(error);
      if (color) out.primary = color;
      return out;
    }
    const colors = (parsed as { colors?: Partial<Record<ColorName, unknown>> } | null)?.colors;
    if (colors && typeof colors === 'object') {
      for (const name of COLOR_VARIABLES) {
        const value = colors[name];
        if (typeof value === 'string' && value !== '') out[name] = value;
      }
    }
    return out;
  }
  if (color) out.primary = color;
  return out;
}
