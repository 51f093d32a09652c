// The workspace, provider, update and View-menu features; the code lives in settings/.
export * from './settings/index.js';
