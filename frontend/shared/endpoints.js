// The cloud web application's origin: the pages of the device link, the controller sign-in and
// step-up, and the dashboard open on it. It matches the back end's web origin setting.
export const CLOUD_BASE_URL = 'https://mirevolt.app';
