console.log('child log', {untrusted: true});
console.error('child error');
