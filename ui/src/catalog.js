// PLACEHOLDER until the real shared module lands (it replaces this file).
export const placeholder = 'catalog';
