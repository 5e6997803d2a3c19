// Requests to the station's public API, with the token the page signed in with.
export const API = '/api/v1';
export const TOKEN_KEY = 'stb-update-token';

// The token of this browser tab (empty: the station asks for none).
export const auth = { token: sessionStorage.getItem(TOKEN_KEY) || '' };

// What a refused token does to the page: the session signs out (it says so when it loads).
let tokenRefused = () => {};

export function onTokenRefused(handler) {
  tokenRefused = handler;
}

export function refuseToken() {
  tokenRefused('The token is no longer accepted. Sign in again.');
}

export function authHeaders(extra) {
  const headers = Object.assign({}, extra || {});
  if (auth.token) {
    headers.Authorization = 'Bearer ' + auth.token;
  }
  return headers;
}

// One API call: {status, body} with the JSON body (or null); status 0 when the station did not
// answer. A 401 sends the page back to its login.
export async function call(method, path, options) {
  const opts = options || {};
  let response;
  try {
    response = await fetch(path, {
      method,
      headers: authHeaders(opts.headers),
      body: opts.body,
      cache: 'no-store',
    });
  } catch (error) {
    return { status: 0, body: null, error: String(error.message || error) };
  }
  let body = null;
  const type = response.headers.get('Content-Type') || '';
  if (type.includes('json')) {
    try {
      body = await response.json();
    } catch (error) {
      body = null;
    }
  }
  if (response.status === 401 && !opts.loginProbe) {
    refuseToken();
  }
  return { status: response.status, body };
}

export function errorText(result) {
  if (result.status === 0) {
    return 'The station does not answer.';
  }
  if (result.body && result.body.message) {
    return result.body.message;
  }
  return 'The station answered ' + result.status + '.';
}
