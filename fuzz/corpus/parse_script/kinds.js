[{id: " d2 ", values: {x: Buffer.from([1, 2, 3]), t1: [1, {a: null}], t2: new Date(0)}}, null, {ID: "dev-3", Time: 2}]
