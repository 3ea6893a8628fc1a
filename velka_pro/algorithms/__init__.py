"""Registry of velka_pro's algorithm classes, handed to the framework at import."""

from velka.algorithms import register_algorithms

from velka_pro.algorithms.caching.cyclic_memo import PeriodicCacher
from velka_pro.algorithms.caching.legacy_block_memo import FluxCachingCacher
from velka_pro.algorithms.caching.reactive_memo import AdaptiveCacher
from velka_pro.algorithms.caching.series_memo import TaylorCacher
from velka_pro.algorithms.caching.series_tuned_memo import TaylorAutoCacher
from velka_pro.algorithms.caching.tuned_memo import AutoCacher
from velka_pro.algorithms.distributing.ring import RingDistributer
from velka_pro.algorithms.quantization.fp4 import Fp4Quantizer
from velka_pro.algorithms.resampling.ascendo import AscendoResampler
from velka_pro.algorithms.resampling.bottleneck import BottleneckResampler
from velka_pro.algorithms.pruning.filler_trim import PaddingPruner
from velka_pro.algorithms.enhancers.denoise import Img2ImgDenoiseEnhancer
from velka_pro.algorithms.decoding.zipar import ZipARDecoder

# algorithm_name -> algorithm class
VELKA_PRO_ALGORITHMS: dict = {}
VELKA_PRO_ALGORITHMS[AutoCacher.algorithm_name] = AutoCacher
VELKA_PRO_ALGORITHMS[PeriodicCacher.algorithm_name] = PeriodicCacher
VELKA_PRO_ALGORITHMS[AdaptiveCacher.algorithm_name] = AdaptiveCacher
VELKA_PRO_ALGORITHMS[TaylorCacher.algorithm_name] = TaylorCacher
VELKA_PRO_ALGORITHMS[TaylorAutoCacher.algorithm_name] = TaylorAutoCacher
VELKA_PRO_ALGORITHMS[FluxCachingCacher.algorithm_name] = FluxCachingCacher
VELKA_PRO_ALGORITHMS[AscendoResampler.algorithm_name] = AscendoResampler
VELKA_PRO_ALGORITHMS[BottleneckResampler.algorithm_name] = BottleneckResampler
VELKA_PRO_ALGORITHMS[RingDistributer.algorithm_name] = RingDistributer
VELKA_PRO_ALGORITHMS[PaddingPruner.algorithm_name] = PaddingPruner
VELKA_PRO_ALGORITHMS[Img2ImgDenoiseEnhancer.algorithm_name] = Img2ImgDenoiseEnhancer
VELKA_PRO_ALGORITHMS[ZipARDecoder.algorithm_name] = ZipARDecoder
VELKA_PRO_ALGORITHMS[Fp4Quantizer.algorithm_name] = Fp4Quantizer

register_algorithms(VELKA_PRO_ALGORITHMS)
