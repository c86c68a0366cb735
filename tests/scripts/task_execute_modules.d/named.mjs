export const answer = 42;
export function add(a, b) { return a + b; }
