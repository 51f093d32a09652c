// The remote-access feature; the code lives in remote-access/.
export { initRemoteAccessFeature } from './remote-access/index.js';
export { CONNECT_REFUSED, connectTarget, qrPayload, reachableAddress } from './remote-access/logic.js';
