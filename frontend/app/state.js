// The page's shared state lives in shared/; this path stays for callers that load it by name.
export * from '../shared/state.js';
