// The one way to the agent: window commands and window events over the bridge that the window
// installs in the page. Nothing else in the front end touches the bridge.

export interface WindowEvent<T> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

interface Bridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, callback: (event: WindowEvent<unknown>) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __TESSARINE__?: Bridge;
  }
}

// The text a command fails with when the page is not shown in the agent's window.
export const outsideWindowText = 'This page must be opened in the Tessarine window.';

function bridge(): Bridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__TESSARINE__;
}

// Calls a window command. A command with input gets its request record under `request`; one
// without input gets no argument object. Rejects with the agent's error text.
export function invoke<T>(command: string, request?: unknown): Promise<T> {
  const target = bridge();
  if (!target) return Promise.reject(outsideWindowText);
  const call = request === undefined ? target.invoke(command) : target.invoke(command, { request });
  return call as Promise<T>;
}

// Subscribes to a window event; fails outside the window.
export function listen<T>(event: string, callback: (event: WindowEvent<T>) => void): Promise<Unlisten> {
  const target = bridge();
  if (!target) return Promise.reject(outsideWindowText);
  return target.listen(event, callback as (event: WindowEvent<unknown>) => void);
}
