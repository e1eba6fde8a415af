// The API client: the one module that builds backend addresses and performs backend requests.
// Infrastructure: address rules, browser storage, the request helper, typed routes, the shell bridge.
export * from './address';
export * from './storage';
export * from './request';
export * from './openapi';
export * from './shellBridge';
// One module per backend route family that the backend has (request types from its /openapi.json).
export * from './app';
export * from './auth';
export * from './agents';
export * from './vector';
export * from './events';
export * from './agentKeys';
export * from './deploy';
export * from './system';
// Families the backend does not have yet, each named after its route prefix.
export * from './admin';
export * from './activity';
export * from './agentRoles';
export * from './agentTools';
export * from './chunks';
export * from './commands';
export * from './docs';
export * from './firebase';
export * from './git';
export * from './iac';
export * from './knowledge';
export * from './library';
export * from './mcp';
export * from './notes';
export * from './plugins';
export * from './projects';
export * from './remoteInstall';
export * from './serverReconcile';
export * from './team';
export * from './vek';
export * from './vekData';
