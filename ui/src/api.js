// The framework's page-side interface as a module (the bridge script installs it).
const api = window.__LUMENFOLD__;

export const inApp = Boolean(api);
export const { invoke, transformCallback, Channel, Resource, listen, once, emit, emitTo } = api;
export const { Window, getCurrentWindow, LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition } = api;
export const getAllWindows = api.window.getAllWindows;
export const { menu, dialog, path, opener, os, process, app, updater } = api;
export const platform = api.platform;
