// Module entry: importing the start-up module loads and binds every other module.
import { bootstrap } from './app/init.js';

bootstrap();
