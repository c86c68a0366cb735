exports.text = 'café €';
