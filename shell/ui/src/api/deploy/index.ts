// Deploy (/api/deploy): saved connections, runs and checks, history, the profile blob, commands,
// triggers and source sharing.
export * from './connections';
export * from './runs';
export * from './history';
export * from './profiles';
export * from './runCommand';
export * from './triggers';
export * from './source';
