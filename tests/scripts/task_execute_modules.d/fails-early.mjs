export const x = 1;
throw new TypeError('early failure');
