print('helpers', ['console', 'setInterval', 'clearTimeout', 'clearInterval', 'queueMicrotask',
                  'TextEncoder', 'TextDecoder', 'atob', 'btoa', 'structuredClone', 'crypto']
    .filter((name) => typeof globalThis[name] === 'undefined'));
print('env', typeof env, typeof env === 'object' && env.PATH === parentPath, typeof args);
