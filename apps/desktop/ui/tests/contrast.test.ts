// @vitest-environment node
// Every text colour of the design tokens reads at 4.5:1 or more on every surface of its theme,
// the tinted surfaces (badges, the blocked indicator, notices) included.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const sheet = readFileSync(join(__dirname, '..', 'src', 'styles.css'), 'utf8');

function tokensOf(selector: string): Record<string, string> {
  const start = sheet.indexOf(selector);
  if (start < 0) throw new Error(`no block ${selector}`);
  const body = sheet.slice(start, sheet.indexOf('}', start));
  return Object.fromEntries([...body.matchAll(/--ui-([a-z-]+):\s*([^;]+);/g)].map((match) => [match[1], match[2].trim()]));
}

const dark = tokensOf(':root {');
const themes: [string, Record<string, string>][] = [
  ['dark', dark],
  // The light theme overrides some tokens and inherits the rest.
  ['light', { ...dark, ...tokensOf(":root[data-theme='light'] {") }],
];

type Rgba = [number, number, number, number];

function parse(hex: string): Rgba {
  const match = /^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i.exec(hex);
  if (!match) throw new Error(`not a colour: ${hex}`);
  const digits = match[1].length === 3 ? [...match[1]].map((d) => d + d).join('') : match[1];
  const channel = (at: number) => parseInt(digits.slice(at, at + 2), 16);
  return [channel(0), channel(2), channel(4), digits.length === 8 ? channel(6) / 255 : 1];
}

const over = (top: Rgba, base: Rgba): Rgba => [0, 1, 2].map((i) => top[i] * top[3] + base[i] * (1 - top[3])).concat(1) as Rgba;

function luminance([r, g, b]: Rgba): number {
  const linear = (value: number) => {
    const v = value / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

function ratio(a: Rgba, b: Rgba): number {
  const [light, darkest] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (darkest + 0.05);
}

const texts = ['foreground', 'muted', 'faint', 'accent', 'success', 'warning', 'danger'];
const surfaces = ['background', 'background-elevated', 'surface', 'surface-raised', 'surface-hover', 'surface-sunken'];
const tints = ['accent-muted', 'success-muted', 'warning-muted', 'danger-muted'];

// The surfaces on which a text colour reads below 4.5:1, with the ratio found.
function tooFaint(tokens: Record<string, string>, text: string): string[] {
  return surfaces.flatMap((surface) =>
    [null, ...tints].flatMap((tint) => {
      const base = parse(tokens[surface]);
      const ground = tint ? over(parse(tokens[tint]), base) : base;
      const contrast = ratio(parse(tokens[text]), ground);
      return contrast < 4.5 ? [`${tint ? `${tint} on ` : ''}${surface} ${contrast.toFixed(2)}:1`] : [];
    }),
  );
}

describe('text contrast', () => {
  it.each(themes.flatMap(([theme, tokens]) => texts.map((text) => [theme, text, tokens] as const)))(
    '%s: %s on every surface',
    (_theme, text, tokens) => {
      expect(tooFaint(tokens, text)).toEqual([]);
    },
  );

  it.each(themes)('%s: the text of primary buttons on both ends of the brand fill', (_theme, tokens) => {
    for (const end of ['brand-start', 'brand-end']) {
      expect(ratio(parse(tokens['accent-contrast']), parse(tokens[end]))).toBeGreaterThanOrEqual(4.5);
    }
  });

  it('measures contrast as the accessibility guidelines define it', () => {
    expect(ratio(parse('#000'), parse('#fff'))).toBeCloseTo(21, 5);
    expect(ratio(parse('#777'), parse('#fff'))).toBeCloseTo(4.48, 2);
  });
});
