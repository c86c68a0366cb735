export const value = 'lib';
export function twice(x) { return x * 2; }
export default 'lib default';
