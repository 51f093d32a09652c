// One of the governance views; the code lives in governance/.
export * from './governance/controllers.js';
