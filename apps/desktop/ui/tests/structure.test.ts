// @vitest-environment node
// Rules every module of the front end keeps, checked over the sources as they grow.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const root = join(__dirname, '..', 'src');

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? sources(path) : /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

const files = sources(root).map((path) => ({ name: relative(root, path), text: readFileSync(path, 'utf8') }));

describe('front-end sources', () => {
  it('reach the window bridge only through the transport module', () => {
    const touching = files.filter((file) => file.text.includes('__TESSARINE__')).map((file) => file.name);
    expect(touching).toEqual(['lib/transport.ts']);
  });

  it.each([
    ['markup from text', /dangerouslySetInnerHTML|innerHTML\s*=/],
    ['code from text', /\beval\s*\(|new Function\s*\(/],
    ['data addresses', /["'`]data:/],
    ['remote origins', /["'`]https?:\/\//],
  ])('contain no %s', (_what, pattern) => {
    expect(files.filter((file) => pattern.test(file.text)).map((file) => file.name)).toEqual([]);
  });
});
