export default 'ü from an ES module';
