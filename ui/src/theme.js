// Placeholder until the theme module lands (it replaces this file): the framework's
// page-side interface only, for the shared modules that load it when they start.
export * from './api.js';
