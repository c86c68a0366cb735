import {twice} from './lib.mjs';
print('worker evaluating');
const ready = await new Promise((resolve) => setTimeout(() => resolve('after 30 ms'), 30));
export default {ready, twice, greet: async (name) => 'hello ' + name};
