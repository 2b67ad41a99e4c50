export const fallbackErrorText = 'Something went wrong. Open Diagnostics for details.';

// The one line shown for any failure: a command's plain-text rejection, an error object, or
// whatever else a promise rejected with.
export function errorMessage(cause: unknown): string {
  if (typeof cause === 'string') return cause.trim() || fallbackErrorText;
  if (cause instanceof Error) return cause.message.trim() || fallbackErrorText;
  if (typeof cause === 'object' && cause !== null) {
    const message = (cause as { message?: unknown }).message;
    if (typeof message === 'string' && message.trim() !== '') return message.trim();
    try {
      const text = JSON.stringify(cause);
      return typeof text === 'string' ? text : fallbackErrorText;
    } catch {
      return fallbackErrorText;
    }
  }
  return fallbackErrorText;
}

// Some screens read `.message` of a failure: plain-text rejections become error objects.
export async function withErrorObject<T>(call: Promise<T>): Promise<T> {
  try {
    return await call;
  } catch (cause) {
    if (cause instanceof Error) throw cause;
    throw new Error(typeof cause === 'string' ? cause : errorMessage(cause));
  }
}
