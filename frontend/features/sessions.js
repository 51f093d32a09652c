// The sessions list and agent launching; the code lives in sessions/.
export * from './sessions/index.js';
