// Stands in for Node built-ins that scripts do not get (crypto, stream).
module.exports = {};
