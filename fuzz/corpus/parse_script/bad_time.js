[{id: "d1", time: 1.5, values: {t1: 1e400, t2: -0}}, {id: 5}]
