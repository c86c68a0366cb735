try { require(42); } catch (e) { module.exports = [e.name, e.message]; }
