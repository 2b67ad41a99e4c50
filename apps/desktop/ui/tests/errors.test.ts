// @vitest-environment node
import { errorMessage, fallbackErrorText, withErrorObject } from '../src/lib/errors';

const selfReferencing: Record<string, unknown> = { code: 'LOOP' };
selfReferencing.self = selfReferencing;

describe('errorMessage', () => {
  it.each<[string, unknown, string]>([
    ['text padded with spaces and line breaks', '  signal inbox item was not found \n', 'signal inbox item was not found'],
    ['empty text', '', fallbackErrorText],
    ['blank text', ' \n\t ', fallbackErrorText],
    ['error object', new Error(' the agent is busy '), 'the agent is busy'],
    ['error object with an empty message', new Error(''), fallbackErrorText],
    ['error object with a blank message', new TypeError('   '), fallbackErrorText],
    ['object with a message', { message: ' no terminal ', code: 7 }, 'no terminal'],
    ['object with a blank message', { message: '  ', code: 7 }, '{"message":"  ","code":7}'],
    ['object with a message that is not text', { message: 42 }, '{"message":42}'],
    ['object holding only a code', { code: 'E_DB' }, '{"code":"E_DB"}'],
    ['empty object', {}, '{}'],
    ['array', ['a'], '["a"]'],
    ['self-referencing object', selfReferencing, fallbackErrorText],
    ['object whose JSON form throws', { toJSON: () => { throw new Error('no'); } }, fallbackErrorText],
    ['null', null, fallbackErrorText],
    ['nothing', undefined, fallbackErrorText],
    ['number', 404, fallbackErrorText],
    ['boolean', false, fallbackErrorText],
  ])('%s', (_name, cause, shown) => {
    expect(errorMessage(cause)).toBe(shown);
  });
});

describe('withErrorObject', () => {
  it('turns a plain-text rejection into an error object with that text', async () => {
    const failure = await withErrorObject(Promise.reject('routing needs a destination')).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe('routing needs a destination');
  });

  it('passes error objects and answers through unchanged', async () => {
    const original = new RangeError('kept');
    await expect(withErrorObject(Promise.reject(original))).rejects.toBe(original);
    await expect(withErrorObject(Promise.resolve({ ok: 1 }))).resolves.toEqual({ ok: 1 });
  });

  it('gives other rejections their shown text', async () => {
    const failure = await withErrorObject(Promise.reject({ code: 'E' })).catch((e: unknown) => e);
    expect((failure as Error).message).toBe('{"code":"E"}');
  });
});
