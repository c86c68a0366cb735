module.exports = 'index beside a main that names nothing';
