// A storage client's HTTP transport over XMLHttpRequest, for uploads whose
// progress is shown while the bytes go out. The SDK's default transport uses
// fetch(), which reports nothing until the answer arrives; the managed upload
// of @aws-sdk/lib-storage listens for "xhr.upload.progress" on a transport that
// is an EventEmitter and turns those reports into its own progress events.
import { EventEmitter } from 'events';
import type { HttpHandlerOptions, HttpRequest, HttpResponse, QueryParameterBag } from '@smithy/types';

// Headers the engine sets itself; XMLHttpRequest refuses them with a console error.
const ENGINE_HEADERS = new Set(['host', 'content-length', 'connection', 'expect', 'user-agent', 'date', 'origin', 'referer']);

const encode = (text: string) =>
  encodeURIComponent(text).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);

export function queryText(query: QueryParameterBag | undefined): string {
  const parts: string[] = [];
  for (const key of Object.keys(query ?? {}).sort()) {
    const value = query![key];
    if (value === null || value === undefined) parts.push(encode(key));
    else for (const v of Array.isArray(value) ? value : [value]) parts.push(`${encode(key)}=${encode(v)}`);
  }
  return parts.join('&');
}

export function requestUrl(request: HttpRequest): string {
  const port = request.port ? `:${request.port}` : '';
  const query = queryText(request.query);
  const fragment = request.fragment ? `#${request.fragment}` : '';
  return `${request.protocol}//${request.hostname}${port}${request.path}${query ? `?${query}` : ''}${fragment}`;
}

function responseHeaders(text: string): Record<string, string> {
  const headers: Record<string, string> = {};
  for (const line of text.trim().split(/[\r\n]+/)) {
    const colon = line.indexOf(':');
    if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  return headers;
}

function abortError(): Error {
  const error = new Error('Request aborted');
  error.name = 'AbortError';
  return error;
}

export class XhrRequestHandler extends EventEmitter {
  readonly metadata = { handlerProtocol: 'http/1.1' };

  handle(request: HttpRequest, options: HttpHandlerOptions = {}): Promise<{ response: HttpResponse }> {
    const { abortSignal, requestTimeout } = options;
    // The SDK's own signal type is narrower than the page's AbortSignal that it carries.
    const signal = abortSignal as unknown as EventTarget | undefined;
    if (abortSignal?.aborted) return Promise.reject(abortError());
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open(request.method, requestUrl(request));
      xhr.responseType = 'blob';
      if (requestTimeout) xhr.timeout = requestTimeout;
      for (const [name, value] of Object.entries(request.headers)) {
        if (!ENGINE_HEADERS.has(name.toLowerCase())) xhr.setRequestHeader(name, value);
      }
      xhr.upload.onprogress = (event) => this.emit('xhr.upload.progress', event, request);
      xhr.onload = () =>
        resolve({
          response: {
            statusCode: xhr.status,
            reason: xhr.statusText,
            headers: responseHeaders(xhr.getAllResponseHeaders()),
            body: xhr.response as Blob
          }
        });
      xhr.onerror = () => reject(Object.assign(new Error('Network request failed'), { name: 'NetworkingError' }));
      xhr.ontimeout = () =>
        reject(Object.assign(new Error(`Request did not complete within ${requestTimeout} ms`), { name: 'TimeoutError' }));
      const onAbort = () => {
        xhr.abort();
        reject(abortError());
      };
      signal?.addEventListener?.('abort', onAbort, { once: true });
      xhr.onloadend = () => signal?.removeEventListener?.('abort', onAbort);
      xhr.send((request.body ?? null) as XMLHttpRequestBodyInit | null);
    });
  }

  updateHttpClientConfig(): void {}

  httpHandlerConfigs(): Record<string, never> {
    return {};
  }

  destroy(): void {
    this.removeAllListeners();
  }
}
