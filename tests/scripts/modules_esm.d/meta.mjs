export const {url, filename, dirname} = import.meta;
