// Typed calls to the backend's routes: paths, parameters and request bodies come from the types
// that the build generates from the backend's /openapi.json (generated/openapi.d.ts), so a route
// or field that changes in the backend breaks the type check of the call that uses it.
import type { paths } from './generated/openapi';
import { apiUrl, query, seg } from './address';
import { requestJson, type Answer } from './request';

/** Every route path of the backend's OpenAPI document, e.g. "/api/agent-keys/{key_id}". */
export type ApiPath = keyof paths;
export type ApiMethod = 'get' | 'put' | 'post' | 'delete' | 'patch';

/** The methods the document names for a path. */
export type MethodOf<P extends ApiPath> = {
  [M in ApiMethod]-?: undefined extends paths[P][M] ? never : M;
}[ApiMethod];

type Operation<P extends ApiPath, M extends MethodOf<P>> = NonNullable<paths[P][M]>;

/** Path parameters of an operation (never when it has none). */
export type PathParams<P extends ApiPath, M extends MethodOf<P>> =
  Operation<P, M> extends { parameters: { path: infer T } } ? T : never;

/** Query parameters of an operation (never when it has none). */
export type QueryParams<P extends ApiPath, M extends MethodOf<P>> =
  Operation<P, M> extends { parameters: { query?: infer Q } } ? Exclude<Q, undefined> : never;

/** The JSON request body of an operation (never when it takes none). */
export type RequestBody<P extends ApiPath, M extends MethodOf<P>> =
  Operation<P, M> extends { requestBody: { content: { 'application/json': infer B } } } ? B : never;

type SuccessStatus = 200 | 201 | 202 | 204;
type SuccessResponse<O> = O extends { responses: infer R } ? R[Extract<keyof R, SuccessStatus>] : never;
type JsonContent<R> = R extends { content: { 'application/json': infer B } } ? B : never;

/**
 * The answer of an operation: the document's schema where it declares one, else `Otherwise` (a
 * hand-written answer type). Most backend routes declare no answer schema yet.
 */
export type ResponseBody<P extends ApiPath, M extends MethodOf<P>, Otherwise = Answer> =
  [JsonContent<SuccessResponse<Operation<P, M>>>] extends [never] ? Otherwise : JsonContent<SuccessResponse<Operation<P, M>>>;

type PathArg<T> = [T] extends [never] ? { path?: undefined } : { path: T };
type QueryArg<T> = [T] extends [never] ? { query?: undefined } : {} extends T ? { query?: T } : { query: T };
type BodyArg<T> = [T] extends [never] ? { body?: undefined } : { body: T };

/** What one call of an operation takes: its path parameters, query and body as the document has them. */
export type CallArgs<P extends ApiPath, M extends MethodOf<P>> = PathArg<PathParams<P, M>> &
  QueryArg<QueryParams<P, M>> &
  BodyArg<RequestBody<P, M>> & {
    /** Milliseconds; defaults to 15 s for GET and 30 s for the other methods. */
    timeoutMs?: number;
  };

type ArgList<A> = {} extends A ? [args?: A] : [args: A];

export type RouteCall<P extends ApiPath, M extends MethodOf<P>> = <Otherwise = Answer>(
  ...args: ArgList<CallArgs<P, M>>
) => Promise<ResponseBody<P, M, Otherwise>>;

type UrlArgs<P extends ApiPath> = {
  path?: PathParams<P, MethodOf<P>>;
  query?: QueryParams<P, MethodOf<P>>;
};

/** One backend route: a typed call per method of the document, and its address. */
export type Route<P extends ApiPath> = { readonly [M in MethodOf<P>]: RouteCall<P, M> } & {
  readonly path: P;
  /** The full address of the route, with its path parameters filled in and the query appended. */
  url(...args: ArgList<UrlArgs<P>>): string;
};

type Scalar = string | number | boolean | null | undefined;

/** Fills the "{name}" parameters of a route path, each encoded as one path segment. */
export function fillPath(path: string, params: Record<string, string | number> | undefined): string {
  return path.replace(/\{([^}]+)\}/g, (_match, name: string) => {
    const value = params?.[name];
    if (value === undefined) throw new Error(`Missing path parameter "${name}" of ${path}`);
    return seg(value);
  });
}

function addressOf(path: string, args: { path?: unknown; query?: unknown } | undefined): string {
  const filled = fillPath(path, args?.path as Record<string, string | number> | undefined);
  const q = args?.query ? query(args.query as Record<string, Scalar>) : '';
  return apiUrl(`${filled}${q}`);
}

const METHODS: ApiMethod[] = ['get', 'put', 'post', 'delete', 'patch'];

/**
 * A route of the backend's document. `route('/api/app/mode').get<AppModeAnswer>()` sends a GET
 * through the request helper and resolves to the documented answer, or to the hand-written type
 * given when the document declares none.
 */
export function route<P extends ApiPath>(path: P): Route<P> {
  const out: Record<string, unknown> = {
    path,
    url: (args?: { path?: unknown; query?: unknown }) => addressOf(path, args),
  };
  for (const method of METHODS) {
    out[method] = (args?: { path?: unknown; query?: unknown; body?: unknown; timeoutMs?: number }) =>
      requestJson(method.toUpperCase(), addressOf(path, args), args?.body, args?.timeoutMs ?? (method === 'get' ? 15000 : 30000));
  }
  return out as Route<P>;
}
