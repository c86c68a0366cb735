import {a, seen} from './cycle-a.mjs';
export const b = 'b';
export const check = () => a + seen();
