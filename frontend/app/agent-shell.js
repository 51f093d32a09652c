// Agent command lines live in shared/; this path stays for callers that load it by name.
export * from '../shared/agent-shell.js';
