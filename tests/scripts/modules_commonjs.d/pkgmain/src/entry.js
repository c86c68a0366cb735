module.exports = 'entry via main';
