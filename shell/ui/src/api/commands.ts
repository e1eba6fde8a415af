// Saved terminal commands (/api/commands) and their pins.
import { apiUrl, seg } from './address';
import { deleteJson, getJson, postJson, putJson, type Answer, type JsonObject } from './request';

export const listCommands = () => getJson<Answer>(apiUrl('/api/commands'));
export const createCommand = (command: JsonObject) => postJson<Answer>(apiUrl('/api/commands'), command);
export const updateCommand = (cmdId: string, command: JsonObject) => putJson<Answer>(apiUrl(`/api/commands/${seg(cmdId)}`), command);
export const deleteCommand = (cmdId: string) => deleteJson<Answer>(apiUrl(`/api/commands/${seg(cmdId)}`));
export const getCommandPins = () => getJson<Answer>(apiUrl('/api/commands/pins'));
export const pinCommand = (cmdId: string) => postJson<Answer>(apiUrl(`/api/commands/pins/${seg(cmdId)}`), {});
export const unpinCommand = (cmdId: string) => deleteJson<Answer>(apiUrl(`/api/commands/pins/${seg(cmdId)}`));
export const getCommandsDataLocation = () => getJson<Answer>(apiUrl('/api/commands/data-location'));
export const revealCommands = () => postJson<Answer>(apiUrl('/api/commands/reveal'), {});
export const revealFactoryCommands = () => postJson<Answer>(apiUrl('/api/commands/reveal-factory'), {});
