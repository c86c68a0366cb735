export let state = 'before';
await new Promise((resolve) => setTimeout(resolve, 10));
state = 'after a timer';
