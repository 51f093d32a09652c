// Importing this first lets a test import any front-end module in node.
import { register } from 'node:module';

register('./frontend-hooks.mjs', import.meta.url);
