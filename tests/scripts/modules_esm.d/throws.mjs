export const before = 1;
throw new Error('evaluation failed');
